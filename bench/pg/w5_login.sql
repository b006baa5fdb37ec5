-- W5 login: run with pgbench -C, so every transaction is a new TLS connection, a SCRAM-SHA-256 login,
-- this one statement and a close.
SELECT 1;
