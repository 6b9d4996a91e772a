#include "main/app.h"

int main() { ferrobin::runService(); }
