/* The EM updates with missing answers: empty fields and the middle answer 3
   are left out; the second row of item Q2 is held at its start values. */
INFILE items.dat;
INPUT ID Q1 Q2 Q3 Q4;
INTERNAL Q1 Q2 Q3 Q4;
PROFILES 2;
MISSING -1 3;
INLAMBDA start.lam;
EM;
TOLERANCE 1e-8;
