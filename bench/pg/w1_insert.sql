-- W1 point insert, simple protocol: the literal text of every statement is sent, e.g.
-- INSERT INTO w1 (name, qty, price) VALUES ('item-417265930152846', 283, 901.777);
\set n random(100000000000000, 999999999999999)
\set qty random(1, 1000)
\set price random(0, 999999) / 1000.0
INSERT INTO w1 (name, qty, price) VALUES ('item-:n', :qty, :price);
