/* A control file that holds nothing but comments,
   one of them over two lines. */

/* INFILE survey.dat; PROFILES 3; */
