/* Planted model, two pure types, neither set fitted. */
INFILE study.dat;
INPUT ID I1 I2 I3 I4 I5 I6;
INTERNAL I1 I2 I3 I4 I5 I6;
PROFILES 2;
INGAMMA DEFAULT NOFIT;
INLAMBDA start.lam NOFIT;
