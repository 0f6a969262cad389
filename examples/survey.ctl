/* A survey of eight items and one carried variable, three pure types.
   survey.dat is written by make_survey.py from a planted model.
   The probabilities start from a rough guess (type 1 answers low, type 2
   high, type 3 in between), in the layout of a .lam file. */
INFILE survey.dat;
INPUT ID Q1 Q2 Q3 Q4 Q5 Q6 Q7 Q8 REGION;
INTERNAL Q1 Q2 Q3 Q4 Q5 Q6 Q7 Q8;
EXTERNAL REGION;
PROFILES 3;
RECORDS 1000;
INLAMBDA survey_start.lam;
