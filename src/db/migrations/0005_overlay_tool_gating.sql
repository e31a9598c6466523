-- Which tools an overlay permits, and its per-extension retrieval weights.
ALTER TABLE overlays ADD COLUMN allowed_tools TEXT;
ALTER TABLE overlays ADD COLUMN rag_weight_bias TEXT;
