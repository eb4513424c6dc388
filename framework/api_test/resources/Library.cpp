// A bundle that is only its resources; the library exists to carry them.
int apitestResources();
int apitestResources() {
    return 1;
}
