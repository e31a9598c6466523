-- The vector index's codes are kept per generation. A training run or a new
-- codebook writes a whole new generation beside the current one, in short
-- transactions, and makes it current in one short transaction at the end;
-- searches read only the current generation's codes. Rows of any other
-- generation are left over from a write that stopped and are deleted by the
-- next one. The codes stored so far become generation 0.
CREATE TABLE pq_codes_by_generation (
    chunk_id INTEGER NOT NULL,
    codes BLOB NOT NULL,
    cell_id INTEGER,
    generation INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (generation, chunk_id)
);
INSERT INTO pq_codes_by_generation (chunk_id, codes, cell_id, generation)
    SELECT chunk_id, codes, cell_id, 0 FROM pq_codes;
DROP TABLE pq_codes;
ALTER TABLE pq_codes_by_generation RENAME TO pq_codes;
CREATE INDEX idx_pq_codes_cell ON pq_codes (generation, cell_id);

-- The one row naming the generation of pq_codes that searches read.
CREATE TABLE pq_index_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    current_generation INTEGER NOT NULL
);
INSERT INTO pq_index_state (id, current_generation) VALUES (1, 0);
