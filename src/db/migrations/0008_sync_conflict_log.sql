-- Every version discarded by conflict resolution, kept for review.
CREATE TABLE IF NOT EXISTS sync_conflict_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    data_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    kept_node_id TEXT NOT NULL,
    discarded_node_id TEXT NOT NULL,
    kept_updated_at_ms INTEGER NOT NULL,
    disc_updated_at_ms INTEGER NOT NULL,
    resolution_stage INTEGER NOT NULL,
    resolution_rule TEXT NOT NULL,
    discarded_payload TEXT,
    reviewed BOOLEAN NOT NULL DEFAULT FALSE,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_conflict_log_unreviewed ON sync_conflict_log (reviewed, created_at DESC);
