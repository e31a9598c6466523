-- The user's own words, left alone by spell correction once accepted.
CREATE TABLE IF NOT EXISTS user_dictionary (
    word TEXT PRIMARY KEY,
    session_count INTEGER NOT NULL DEFAULT 1,
    whitelisted INTEGER NOT NULL DEFAULT 0,
    last_session_id TEXT NOT NULL DEFAULT '',
    first_seen TEXT NOT NULL DEFAULT (datetime('now')),
    last_seen TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_user_dictionary_whitelisted ON user_dictionary (whitelisted);
