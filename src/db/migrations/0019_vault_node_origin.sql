-- Which workstation indexed each document; NULL for earlier rows (local).
ALTER TABLE documents ADD COLUMN indexed_by_node_id TEXT;
ALTER TABLE vault_documents ADD COLUMN indexed_by_node_id TEXT;
