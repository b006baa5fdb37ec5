// vorndb_server: program entry. Start-up lives in src/lib.
int main() { return 0; }
