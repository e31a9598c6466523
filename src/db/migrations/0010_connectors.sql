-- The connector registry with its sync state.
CREATE TABLE IF NOT EXISTS connectors (
    id TEXT PRIMARY KEY,
    connector_type TEXT NOT NULL CHECK (connector_type IN ('gdrive', 'nas_smb')),
    display_name TEXT NOT NULL,
    credentials_json TEXT,
    root_path TEXT NOT NULL,
    sync_status TEXT NOT NULL DEFAULT 'PENDING'
        CHECK (sync_status IN ('PENDING', 'SYNCING', 'COMPLETE', 'INCOMPLETE', 'FAILED')),
    last_full_sync_at TEXT,
    last_sync_error TEXT,
    retry_count INTEGER NOT NULL DEFAULT 0,
    next_retry_at TEXT,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
-- Connectors due for a retry.
CREATE INDEX IF NOT EXISTS idx_connectors_retry ON connectors (next_retry_at)
    WHERE sync_status IN ('INCOMPLETE', 'FAILED');
-- Syncs left running by a crash, looked for at start-up.
CREATE INDEX IF NOT EXISTS idx_connectors_syncing ON connectors (sync_status)
    WHERE sync_status = 'SYNCING';
