// Учебный список дел: задачи живут только в памяти страницы.
let tasks = [
  { id: 1, text: 'Работа' },
  { id: 2, text: 'Дом' },
  { id: 3, text: 'Другой дом' },
];
let nextId = 4;

function render() {
  const list = document.querySelector('#tasks');
  list.innerHTML = '';
  for (const task of tasks) {
    const item = document.createElement('li');
    const text = document.createElement('span');
    text.textContent = task.text;
    const remove = document.createElement('button');
    remove.textContent = 'Удалить';
    // Кнопка помнит саму задачу, а не номер строки.
    remove.addEventListener('click', () => removeTask(task.id));
    item.append(text, remove);
    list.append(item);
  }
  document.querySelector('#count').textContent = `Всего задач: ${tasks.length}`;
}

function addTask(text) {
  const clean = text.trim();
  if (clean.length === 0) {
    return;
  }
  tasks.push({ id: nextId++, text: clean });
  render();
}

function removeTask(id) {
  tasks = tasks.filter((task) => task.id !== id);
  render();
}

document.querySelector('#add-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const input = document.querySelector('#task-text');
  addTask(input.value);
  input.value = '';
});

render();
