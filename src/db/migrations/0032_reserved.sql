-- Reserved: this number belongs to a migration of another change, which
-- replaces this file when both are merged. It changes nothing.
SELECT 1;
