/* AGE is named in both lists; with NOID the first word is a variable */
infile survey.dat noid;
input id q1 q2 age;
internal q1 Q2 AGE;
external age, id;
profiles 2;
