-- The 1-based PDF page on which a chunk starts.
ALTER TABLE document_chunks ADD COLUMN page INTEGER;
