/* Planted model, three pure types: EM updates chosen one by one; one row held. */
INFILE study.dat;
INPUT ID I1 I2 I3 I4 I5 I6 I7 REGION;
INTERNAL I1 I2 I3 I4 I5 I6 I7;
EXTERNAL REGION;
PROFILES 3;
INLAMBDA start.lam;
GAMMAFIT EM;
LAMBDAFIT EM;
