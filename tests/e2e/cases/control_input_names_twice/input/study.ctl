/* A name given twice would leave its second column out of every list. */
INFILE study.dat;
INPUT ID I1 I2 I3 i1 I5 I2;
INTERNAL I1 I2 I3 I5;
PROFILES 2;
