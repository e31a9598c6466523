-- Each chunk's embedding as a plain row, so that the vector search reads the
-- few vectors it re-ranks by key: the vector table keeps 1,024 vectors in
-- one blob, and reading one of them walks that blob's page chain. Written
-- in the same transaction as the chunk's row of the vector table; a vector
-- stored before this table existed is read from the vector table.
CREATE TABLE chunk_vectors (
    chunk_id INTEGER PRIMARY KEY,
    embedding BLOB NOT NULL
);
-- A chunk's id can be used again once it is deleted: its vector goes with it.
CREATE TRIGGER chunk_vectors_chunk_deleted AFTER DELETE ON document_chunks
BEGIN
    DELETE FROM chunk_vectors WHERE chunk_id = OLD.id;
END;
