-- Labels stored from the model's own classification and the retired
-- "Action" intent are dropped; built-in and user-confirmed rows stay.
DELETE FROM intent_memory WHERE source = 'llm' OR intent = 'Action';
