/* Missing answers left out of the fit: empty fields, NA and "." (all -1),
   and 9, "don't know" */
INFILE survey.dat;
INPUT ID A B C D E AGE;
INTERNAL A B C D E;
EXTERNAL AGE;
PROFILES 2;
MISSING 9 -1;
INLAMBDA RANDOM;
SEED 7;
