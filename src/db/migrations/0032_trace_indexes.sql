-- The daily retention sweep deletes old traces; ON DELETE CASCADE then looks
-- up each deleted trace's hops and audit rows by trace_id, which without an
-- index scans both tables once per trace while the sweep holds the write
-- lock. The list of recent traces orders by its column datetime(started_at)
-- (the alias wins over the column in ORDER BY), so that index is on the
-- expression: one on the bare column would leave the list sorting every row.
CREATE INDEX IF NOT EXISTS idx_trace_hops_trace ON trace_hops (trace_id);
CREATE INDEX IF NOT EXISTS idx_prompt_audit_trace ON prompt_audit (trace_id);
CREATE INDEX IF NOT EXISTS idx_traces_started ON traces (datetime(started_at));
