-- Writes queued while the master workstation is unreachable, replayed oldest first.
CREATE TABLE IF NOT EXISTS offline_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    operation TEXT NOT NULL,
    op_type TEXT NOT NULL CHECK (op_type IN ('vault_index', 'config_write', 'overlay_change', 'chat_write')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    retry_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_offline_queue_fifo ON offline_queue (id ASC);
