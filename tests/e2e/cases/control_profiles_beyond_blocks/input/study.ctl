/* More pure types than a score update can hold: refused before the data
   file (which is not there) is opened. */
INFILE missing.dat;
INPUT ID I1 I2;
INTERNAL I1 I2;
PROFILES 9000;
