-- The vector index's state gets a version that every change a search must
-- see raises: a code of the current generation written, changed or deleted,
-- and a new codebook or centroid list. Searches keep the index in memory and
-- read it again only when the generation, the version or the database
-- (`instance`, random per database) differs from the one they hold.
ALTER TABLE pq_index_state ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pq_index_state ADD COLUMN instance INTEGER NOT NULL DEFAULT 0;
UPDATE pq_index_state SET instance = random();

CREATE TRIGGER pq_codes_inserted_version AFTER INSERT ON pq_codes
    WHEN NEW.generation = (SELECT current_generation FROM pq_index_state WHERE id = 1)
BEGIN
    UPDATE pq_index_state SET version = version + 1 WHERE id = 1;
END;
CREATE TRIGGER pq_codes_updated_version AFTER UPDATE ON pq_codes
    WHEN NEW.generation = (SELECT current_generation FROM pq_index_state WHERE id = 1)
      OR OLD.generation = (SELECT current_generation FROM pq_index_state WHERE id = 1)
BEGIN
    UPDATE pq_index_state SET version = version + 1 WHERE id = 1;
END;
CREATE TRIGGER pq_codes_deleted_version AFTER DELETE ON pq_codes
    WHEN OLD.generation = (SELECT current_generation FROM pq_index_state WHERE id = 1)
BEGIN
    UPDATE pq_index_state SET version = version + 1 WHERE id = 1;
END;

CREATE TRIGGER index_settings_inserted_version AFTER INSERT ON config
    WHEN NEW.key IN ('pq16_codebook', 'ivf_centroids')
BEGIN
    UPDATE pq_index_state SET version = version + 1 WHERE id = 1;
END;
CREATE TRIGGER index_settings_updated_version AFTER UPDATE ON config
    WHEN NEW.key IN ('pq16_codebook', 'ivf_centroids') OR OLD.key IN ('pq16_codebook', 'ivf_centroids')
BEGIN
    UPDATE pq_index_state SET version = version + 1 WHERE id = 1;
END;
CREATE TRIGGER index_settings_deleted_version AFTER DELETE ON config
    WHEN OLD.key IN ('pq16_codebook', 'ivf_centroids')
BEGIN
    UPDATE pq_index_state SET version = version + 1 WHERE id = 1;
END;
