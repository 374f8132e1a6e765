int vexo_shell_placeholder() { return 0; }
