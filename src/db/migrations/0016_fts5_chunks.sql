-- Keyword search over the chunks: an external-content index that stores no
-- text of its own, filled from the chunks already stored and kept in step by
-- triggers.
CREATE VIRTUAL TABLE IF NOT EXISTS fts_chunks USING fts5(
    content,
    content='document_chunks',
    content_rowid='id',
    tokenize='porter unicode61'
);

INSERT INTO fts_chunks (rowid, content) SELECT id, content FROM document_chunks;

CREATE TRIGGER IF NOT EXISTS fts_chunks_ai AFTER INSERT ON document_chunks BEGIN
    INSERT INTO fts_chunks (rowid, content) VALUES (new.id, new.content);
END;

CREATE TRIGGER IF NOT EXISTS fts_chunks_ad AFTER DELETE ON document_chunks BEGIN
    INSERT INTO fts_chunks (fts_chunks, rowid, content) VALUES ('delete', old.id, old.content);
END;

CREATE TRIGGER IF NOT EXISTS fts_chunks_au AFTER UPDATE ON document_chunks BEGIN
    INSERT INTO fts_chunks (fts_chunks, rowid, content) VALUES ('delete', old.id, old.content);
    INSERT INTO fts_chunks (rowid, content) VALUES (new.id, new.content);
END;
