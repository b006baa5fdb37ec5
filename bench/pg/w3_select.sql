-- W3 point select by primary key, id uniform in 1..1,000,000
\set id random(1, 1000000)
SELECT * FROM t WHERE id = :id;
