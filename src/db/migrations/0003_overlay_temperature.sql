-- Per-overlay sampling temperature; NULL keeps the model runtime's default.
ALTER TABLE overlays ADD COLUMN temperature REAL;
