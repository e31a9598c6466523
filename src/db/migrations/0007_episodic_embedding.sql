-- The embedding of each session summary.
ALTER TABLE chat_summaries ADD COLUMN embedding BLOB;
