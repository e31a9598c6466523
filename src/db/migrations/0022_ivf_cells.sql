-- The coarse cell of each compressed vector.
ALTER TABLE pq_codes ADD COLUMN cell_id INTEGER;
CREATE INDEX IF NOT EXISTS idx_pq_codes_cell ON pq_codes (cell_id);
