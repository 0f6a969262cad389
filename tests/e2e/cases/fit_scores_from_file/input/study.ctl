/* Planted model, two pure types, scores read from a file. */
INFILE study.dat;
INPUT ID I1 I2 I3 I4 I5 I6;
INTERNAL I1 I2 I3 I4 I5 I6;
PROFILES 2;
INGAMMA start.gam;
INLAMBDA start.lam;
