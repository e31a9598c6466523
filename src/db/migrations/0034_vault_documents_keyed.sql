-- Connector documents keyed by their natural key (source, external_id), the
-- conflict target of every upsert, so that the change-tracking extension can
-- replicate the table between workstations: it refuses a table with a unique
-- index besides its primary key, and a NOT NULL column without a default.
-- The integer id goes (nothing reads it); every row and value is kept.
-- Once the table is marked as change-tracked, a change to its shape goes
-- through the extension's alter procedure (crsql_begin_alter /
-- crsql_commit_alter), never a plain ALTER TABLE.
CREATE TABLE vault_documents_keyed (
    source TEXT NOT NULL,
    external_id TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL DEFAULT '',
    size_bytes INTEGER,
    hash_blake3 TEXT,
    indexed_at DATETIME NOT NULL DEFAULT (datetime('now')),
    updated_at DATETIME NOT NULL DEFAULT (datetime('now')),
    indexed_by_node_id TEXT,
    PRIMARY KEY (source, external_id)
);
INSERT INTO vault_documents_keyed (source, external_id, title, content, size_bytes, hash_blake3, indexed_at,
                                   updated_at, indexed_by_node_id)
SELECT source, external_id, title, content, size_bytes, hash_blake3, indexed_at, updated_at, indexed_by_node_id
FROM vault_documents;
DROP TABLE vault_documents;
ALTER TABLE vault_documents_keyed RENAME TO vault_documents;
CREATE INDEX IF NOT EXISTS idx_vault_documents_source ON vault_documents (source);
