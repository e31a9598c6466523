-- The folder roots the user chose for the vault.
CREATE TABLE IF NOT EXISTS indexed_folders (
    path TEXT PRIMARY KEY,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
