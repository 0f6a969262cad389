/* The largest PROFILES whose fitted probabilities the gradient update can
   hold: its scratch tables of row references count 4 bytes an entry. Only
   the exit status is compared (the tables are 8125 columns wide). Five
   outer iterations show it as well as the whole fit, in a fraction of the
   time. */
INFILE study.dat;
INPUT ID I1 I2 I3;
INTERNAL I1 I2 I3;
PROFILES 8125;
INGAMMA DEFAULT NOFIT;
LAMBDAFIT GRADIENT;
ITERATIONS 5;
