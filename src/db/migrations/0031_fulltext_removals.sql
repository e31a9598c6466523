-- The full-text searches keep every chunk's length in tokens in memory.
-- A length changes only when its chunk's text does, or when the chunk goes
-- and its id is used again, so the state counts those events: `removals`
-- grows with every chunk deleted or whose id or text changes, in the same
-- transaction. A chunk added afterwards leaves the lengths held for the
-- others right. `instance` is random per database. A later change that
-- re-indexes the chunks otherwise (another tokenizer) raises `removals` too.
CREATE TABLE fulltext_index_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    instance INTEGER NOT NULL,
    removals INTEGER NOT NULL DEFAULT 0
);
INSERT INTO fulltext_index_state (id, instance) VALUES (1, random());

CREATE TRIGGER fulltext_removals_chunk_deleted AFTER DELETE ON document_chunks
BEGIN
    UPDATE fulltext_index_state SET removals = removals + 1 WHERE id = 1;
END;
CREATE TRIGGER fulltext_removals_chunk_changed AFTER UPDATE OF id, content ON document_chunks
BEGIN
    UPDATE fulltext_index_state SET removals = removals + 1 WHERE id = 1;
END;
