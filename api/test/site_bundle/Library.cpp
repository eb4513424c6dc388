// A bundle that is only its resources.
int apitestSite();
int apitestSite() {
    return 1;
}
