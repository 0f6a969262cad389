/* Planted model, two pure types: EM updates to a tight tolerance. */
INFILE study.dat;
INPUT ID I1 I2 I3 I4 I5 I6;
INTERNAL I1 I2 I3 I4 I5 I6;
PROFILES 2;
INLAMBDA start.lam;
EM;
TOLERANCE 1e-10;
ITERATIONS 3000;
