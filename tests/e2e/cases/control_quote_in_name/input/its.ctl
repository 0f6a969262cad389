/* Not this one: its name is the argument without its quote. */
PROFILES 3;
