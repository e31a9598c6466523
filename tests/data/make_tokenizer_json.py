#!/usr/bin/python3
"""Writes small tokenizer files in the JSON tokenizer-file format of a BERT
sentence-transformers model (BERT normaliser, BERT pre-tokeniser, WordPiece,
template post-processor), for the tokenizer and embedder tests.

usage: make_tokenizer_json.py OUT_DIR

Writes, with the same vocabulary of fewer than 64 entries:
  tokenizer-plain.json      no truncation and no padding settings
  tokenizer-published.json  the settings the published model ships with
                            (truncate right at 128, pad to a fixed 128)
  tokenizer-short.json      truncate from the left at 8, pad to a multiple of 4
"""
import json
import os
import sys

SPECIAL = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = [
    "hello", "world", "cafe", "naive", "resume", "the", "quick", "brown", "fox",
    "un", "##believ", "##able", "token", "##izer", "##s", "play", "##ing",
    "don", "t", "a", "b", "c", "is", "word", "##piece", "over",
    ",", ".", "!", "?", "'", "-", "$", "(", ")", "\u4e2d", "\u6587",
]
VOCAB = SPECIAL + WORDS
assert len(VOCAB) <= 64, "the fixture model's word table has 64 rows"
ID = {token: index for index, token in enumerate(VOCAB)}


def special(content):
    return {"id": ID[content], "content": content, "single_word": False, "lstrip": False,
            "rstrip": False, "normalized": False, "special": True}


def template_piece(kind, name, type_id):
    return {kind: {"id": name, "type_id": type_id}}


def tokenizer(truncation, padding):
    return {
        "version": "1.0",
        "truncation": truncation,
        "padding": padding,
        "added_tokens": [special(t) for t in SPECIAL],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [template_piece("SpecialToken", "[CLS]", 0), template_piece("Sequence", "A", 0),
                       template_piece("SpecialToken", "[SEP]", 0)],
            "pair": [template_piece("SpecialToken", "[CLS]", 0), template_piece("Sequence", "A", 0),
                     template_piece("SpecialToken", "[SEP]", 0), template_piece("Sequence", "B", 1),
                     template_piece("SpecialToken", "[SEP]", 1)],
            "special_tokens": {t: {"id": t, "ids": [ID[t]], "tokens": [t]} for t in ("[CLS]", "[SEP]")},
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": ID},
    }


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    variants = {
        "tokenizer-plain.json": tokenizer(None, None),
        "tokenizer-published.json": tokenizer(
            {"direction": "Right", "max_length": 128, "strategy": "LongestFirst", "stride": 0},
            {"strategy": {"Fixed": 128}, "direction": "Right", "pad_to_multiple_of": None,
             "pad_id": ID["[PAD]"], "pad_type_id": 0, "pad_token": "[PAD]"}),
        "tokenizer-short.json": tokenizer(
            {"direction": "Left", "max_length": 8, "strategy": "LongestFirst", "stride": 0},
            {"strategy": "BatchLongest", "direction": "Left", "pad_to_multiple_of": 4,
             "pad_id": ID["[PAD]"], "pad_type_id": 0, "pad_token": "[PAD]"}),
    }
    for name, content in variants.items():
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            json.dump(content, f, indent=2, ensure_ascii=False)
            f.write("\n")


if __name__ == "__main__":
    main()
