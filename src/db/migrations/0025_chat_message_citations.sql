-- The sources of an answer, so they survive leaving the page.
ALTER TABLE chat_messages ADD COLUMN citations_json TEXT;
