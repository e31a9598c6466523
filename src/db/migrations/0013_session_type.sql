-- The kind of each session; older rows read "chat".
ALTER TABLE chat_session_meta ADD COLUMN session_type TEXT NOT NULL DEFAULT 'chat';
CREATE INDEX IF NOT EXISTS idx_session_meta_type ON chat_session_meta (session_type);
