// Carries the precompiled header that the tests of one folder share.
int main()
{
    return 0;
}
