-- Traces of user turns with their reasoning hops, the prompt audit (hashes,
-- never the text) and the retention settings.
CREATE TABLE IF NOT EXISTS traces (
    trace_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    intent TEXT NOT NULL,
    model_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'RUNNING',
    started_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    completed_at DATETIME,
    total_ms INTEGER,
    input_tokens INTEGER,
    output_tokens INTEGER
);

CREATE TABLE IF NOT EXISTS trace_hops (
    hop_id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id TEXT NOT NULL REFERENCES traces(trace_id) ON DELETE CASCADE,
    hop_seq INTEGER NOT NULL,
    hop_type TEXT NOT NULL,
    payload TEXT NOT NULL,
    elapsed_ms INTEGER,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS prompt_audit (
    audit_id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id TEXT NOT NULL REFERENCES traces(trace_id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    token_count INTEGER,
    rag_chunk_ids TEXT,
    tool_calls TEXT,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS observability_config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

INSERT OR IGNORE INTO observability_config (key, value) VALUES ('trace_retention_days', '30');
INSERT OR IGNORE INTO observability_config (key, value) VALUES ('audit_enabled', 'true');
