-- Where each page's text begins inside a chunk of a paged document, as a JSON
-- array of [byte offset in the content, page number] pairs, ascending, the
-- first at offset 0. A citation names the page its matched words lie on.
-- NULL for documents without pages and for chunks stored before this column:
-- those are cited at `page`, the page they start on.
ALTER TABLE document_chunks ADD COLUMN page_starts TEXT;
