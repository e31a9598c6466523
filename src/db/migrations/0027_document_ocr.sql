-- Page-by-page text recognition of PDFs without a text layer.
ALTER TABLE documents ADD COLUMN ocr_status TEXT;
ALTER TABLE documents ADD COLUMN ocr_language TEXT;
ALTER TABLE documents ADD COLUMN ocr_error TEXT;
ALTER TABLE documents ADD COLUMN ocr_next_page INTEGER;
ALTER TABLE documents ADD COLUMN ocr_page_count INTEGER;
