/* A library that the broken fake plug-in links but that is not on its search path. */
int corvane_fake_dependency(void)
{
    return 7;
}
