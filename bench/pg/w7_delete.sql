-- W7 DELETE of one existing row by primary key. Run with -t N -D k=0 -D n=N -D base=B: the k-th
-- statement (k = 1..N) of client c (0-based) deletes
--   j = B + c*N + k - 1,  id = 1 + (j * 999983) mod 1000000
-- so no two statements of a comparison delete the same id while B grows by clients*N per run.
\set k :k + 1
\set j :base + :client_id * :n + :k - 1
\set id 1 + (:j * 999983) % 1000000
DELETE FROM t WHERE id = :id;
