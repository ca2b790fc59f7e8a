#include "app/app.h"

int main(int argc, char** argv) { return velarion::desktop::Run(argc, argv); }
