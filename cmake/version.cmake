# The program's version: the head of the help listing ("kuv.cgi V0.83") and
# the Debian package's version both come from here.
set(KUV_VERSION 0.83)
