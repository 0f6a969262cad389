/* PURE1 passes over missing answers: a record whose answered items are all
   at their lowest codes, or that answers none, starts in pure type 1. */
INFILE survey.dat;
INPUT ID A B C D E AGE;
INTERNAL A B C D E;
PROFILES 2;
MISSING;
MISSING 9 -1;
INGAMMA PURE1;
INLAMBDA PURE1;
LAMBDAFIT GRADIENT;
