/*
 * Program entry: hands the arguments to app_main, and main returns 0 once app_main returns.
 */
#include "shell/app.hpp"

int main(int argc, char** argv) { vexo::shell::app_main(argc, argv); }
