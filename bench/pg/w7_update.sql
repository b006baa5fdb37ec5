-- W7 UPDATE of one row by primary key: id uniform in 1..1,000,000, new qty uniform in 1..1000
\set id random(1, 1000000)
\set qty random(1, 1000)
UPDATE t SET qty = :qty WHERE id = :id;
