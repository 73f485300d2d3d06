/* A shared object that is no Qt plug-in: it carries no plug-in metadata. */
int corvane_fake_plain(void)
{
    return 42;
}
