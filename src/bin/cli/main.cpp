// vorndb_cli: program entry. The shell lives beside this file.
int main() { return 0; }
