/*
 * Passes the command line on; a served run ends inside runService(), never returning here.
 */
#include "main/app.h"

int main(int argc, char** argv) { return ferrobin::runCommandLine(argc, argv); }
